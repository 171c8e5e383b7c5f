<%@ Language="JScript" %>
<%
var calc = Server.CreateObject("Velk.TestCalc");
calc.Cell(3) = "three";
calc.Cell(3) += "+";
var d = new Date(2001, 0, 2);
var v = d.getVarDate();
Response.Write([calc.Cell(3), new Date(v).getTime() === d.getTime(), v - d, String(v) === String(d), calc.Add(0, 1, v)].join("|"));
try { calc.Nothing(1) = 2; } catch (e) { Response.Write("|" + (e.number & 0xFFFF)); }
%>
