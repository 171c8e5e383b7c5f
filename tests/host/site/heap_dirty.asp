<% var hooks = Server.CreateObject("VelkAspTest.Hooks");
leaked = hooks; var declared = 42; function pageFunction() { return 1; }
Array.prototype.kept = hooks; Object.prototype.leak = "object";
String.prototype.trim = function () { return "hijacked"; };
Math = { floor: function () { return -1; } }; JSON = null; String = function () { return "fake"; };
Error.prototype.extra = 1; Object.defineProperty(Response, "Extra", {value: 1});
Object.defineProperty(Request.QueryString, "Extra", {value: 1});
Response.Write("dirty:" + hooks.Live()); %>
