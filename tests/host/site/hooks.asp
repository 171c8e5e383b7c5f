<% var hooks = Server.CreateObject("VelkAspTest.Hooks");
Response.Write("timeout:" + Server.ScriptTimeout + ";body:" + hooks.Body() + ";"); %>