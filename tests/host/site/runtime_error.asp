<%@ Language="JScript" %>
first line
<%
var a = 1;
missing.member = 2;
%>
