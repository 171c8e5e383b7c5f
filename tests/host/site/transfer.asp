<%@ Language="JScript" %>
<% Response.Write("start|"); Server.Transfer("/exec/ends.asp"); Response.Write("not reached"); %>
