<% // A long answer written as it is made: ?mb= MiB (64 unless given) in pieces of 64 KiB.
Response.Buffer = false;
Response.ContentType = "application/octet-stream";
var mb = Number(Request.QueryString("mb")) || 64;
var piece = "";
while (piece.length < 65536) piece += "0123456789abcdef";
for (var i = 0; i < mb * 16 && Response.IsClientConnected; i++) Response.Write(piece); %>