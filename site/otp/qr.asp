<%@ Language="JScript" %><%
// The QR image enrol.asp shows: the enrolment address of the secret (and
// account) in this page's address, as PNG bytes. No text stands outside
// the script (not even a line break), so nothing but the image goes out.
var otp = Server.CreateObject("VELK.GoogleOTP");
otp.SecretKey = String(Request.QueryString("secret"));
var account = Request.QueryString("account").Count ? String(Request.QueryString("account")) : "kim@example.com";
Response.ContentType = "image/png";
Response.CacheControl = "no-store";
Response.BinaryWrite(otp.GetQRCodeImage(otp.GetTOTPAuthURI("VELK sample", account), 4, "000000", "FFFFFF"));
%>