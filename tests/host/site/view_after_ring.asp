<%@ Language="JScript" %>
<%
var calc = Server.CreateObject("Velk.TestCalc");
var item = calc.Items(1);
var bytes = calc.Bytes(4);
// Enough garbage for the engine to collect while the page runs.
var junk = [];
for (var i = 0; i < 300000; i++) junk.push({ i: i });
junk = null;
Response.Write(calc.Add(2, 3) + "|" + String(item) + "|" + new VBArray(bytes).toArray().join(","));
%>
