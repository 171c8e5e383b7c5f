<%@ Language="JScript" %>
<%
// A VT_DATE reaching the script is a date value: milliseconds that write as a date.
var hooks = Server.CreateObject("VelkAspTest.Hooks");
var d = new Date(2001, 0, 2, 3, 4, 5);
var v = hooks.Echo(d);
Response.Write([hooks.Kind(d), hooks.Kind(v), hooks.Kind(d.getVarDate()), v - d, new Date(v).getTime() === d.getTime(),
                String(v) === String(d), v > new Date(2000, 0, 1), hooks.Kind(v - 0)].join("|"));
%>
