<% var kept = Server.CreateObject("VelkAspTest.Hooks"); another = Server.CreateObject("VelkAspTest.Hooks");
var declared = 42; function pageFunction() { return 1; } Math = 1;
Response.Write("globals:" + kept.Live()); %>
