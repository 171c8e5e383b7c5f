<% var hooks = Server.CreateObject("VelkAspTest.Hooks");
var seen = [typeof leaked, typeof another, typeof kept, typeof declared, typeof pageFunction, [].kept, ({}).leak,
  " t ".trim(), Math.floor(1.5), typeof JSON.stringify, String(5), Error.prototype.extra, hooks.Live(), "Extra" in Response, "Extra" in Request.QueryString];
try { null.x(); } catch (e) { seen.push(e.number & 0xFFFF); }
Response.Write(seen.join("|")); %>
