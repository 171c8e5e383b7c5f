<%@ Language="JScript" %><%
// Runs long built-in calls in a loop that never ends by itself: ?n= is the
// array's length, ?limit= the page's Server.ScriptTimeout; with ?flush=1
// "started" leaves at once.
Server.ScriptTimeout = Number(Request.QueryString("limit"));
var n = Number(Request.QueryString("n"));
Response.Write("started");
if (Request.QueryString("flush") == "1") Response.Flush();
while (true) new Array(n).join("y");
%>
