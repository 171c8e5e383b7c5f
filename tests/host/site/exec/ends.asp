<% Response.Write("transferred q=" + Request.QueryString("q")); %>
