<% Response.ContentType = "application/octet-stream";
var calc = Server.CreateObject("Velk.TestCalc");
Response.BinaryWrite(calc.Bytes(300)); %>