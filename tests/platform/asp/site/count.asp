<% // Reads the whole body in pieces and reports its length and a checksum.
Response.Buffer = false;
var total = Request.TotalBytes, got = 0, sum = 0, reads = 0;
while (got < total) {
  var piece = Request.BinaryRead(32768);
  if (piece.length == 0) break;
  for (var i = 0; i < piece.length; i += 4099) sum = (sum + piece[i] * (got + i)) % 1000000007;
  got += piece.length;
  reads++;
}
Response.Write("total=" + total + " got=" + got + " sum=" + sum); %>