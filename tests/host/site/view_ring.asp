<%@ Language="JScript" %>
<%
// Views and an array handle left in a reference cycle: they outlive the page
// until the heap is next collected.
var calc = Server.CreateObject("Velk.TestCalc");
var ring = { calc: calc, item: calc.Items(1), bytes: calc.Bytes(3) };
ring.self = ring;
Response.Write("left");
%>
