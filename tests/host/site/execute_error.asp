<%@ Language="JScript" %>
<% Response.Write("outer text"); Server.Execute("exec/broken.asp"); Response.Write("not reached"); %>
