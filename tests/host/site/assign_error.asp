<%@ Language="JScript" %>
<p>first</p>
<%
var x = 1;
Response.Write("a")(1) = 2;
%>
