<%@ Language="JScript" %>
<%
var calc = Server.CreateObject("Velk.TestCalc");
calc.Fail("not caught");
%>
