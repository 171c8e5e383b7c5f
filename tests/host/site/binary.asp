<% Response.ContentType = "application/octet-stream";
var b = new Uint8Array(256);
for (var i = 0; i < 256; i++) b[i] = i;
Response.BinaryWrite(b); %>