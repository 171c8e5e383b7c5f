<% var s = "วั"; %><%= s %>|<%= Response.CodePage %>|<%= Request.QueryString("t") %>
