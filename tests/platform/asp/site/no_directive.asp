<% var s = "한"; %><%= s %>|<%= Response.CodePage %>|<%= Request.QueryString("t") %>
