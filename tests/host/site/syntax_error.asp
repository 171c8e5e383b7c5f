<%@ Language="JScript" %>
<p>x</p>
<%
var ok = 1;
var = ;
%>
