<% @LANGUAGE="JScript" CODEPAGE=949 %>
<%= "ÇÑ" %>café<%
var x = "í•œ";
%>