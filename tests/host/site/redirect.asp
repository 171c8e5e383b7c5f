<% Response.Redirect("/hello.asp"); Response.Write("not reached"); %>
