<% Server.Execute("recurse.asp"); %>
