<% // Refuses the request without reading its body: 403 and a body of
   // ?kb= KiB (32 unless given), every line numbered.
Response.Status = "403 Forbidden";
var kb = Number(Request.QueryString("kb")) || 32;
var line = "";
for (var i = 0; i < 60; i++) line += "x";
for (var n = 0; n < kb * 16; n++) Response.Write(("000000" + n).slice(-6) + line.slice(0, 57) + "\n"); %>