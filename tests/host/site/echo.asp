<% Response.ContentType = "application/octet-stream";
var total = Request.TotalBytes, got = 0;
while (got < total) {
  var piece = Request.BinaryRead(32768);
  if (piece.length == 0) break;
  Response.BinaryWrite(piece);
  got += piece.length;
} %>