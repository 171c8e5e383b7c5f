<% // Reads the body in pieces (of ?piece= bytes, 32768 unless given), at most
   // ?bytes= of it (all unless given), and reports the length read and a checksum.
Response.Buffer = false;
var total = Request.TotalBytes, got = 0, sum = 0, reads = 0;
var size = Number(Request.QueryString("piece")) || 32768;
var limit = Request.QueryString("bytes").Count ? Number(Request.QueryString("bytes")) : total;
while (got < total && got < limit) {
  var piece = Request.BinaryRead(size);
  if (piece.length == 0) break;
  for (var i = 0; i < piece.length; i += 4099) sum = (sum + piece[i] * (got + i)) % 1000000007;
  got += piece.length;
  reads++;
}
Response.Write("total=" + total + " got=" + got + " sum=" + sum); %>