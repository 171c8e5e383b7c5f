<%@ Language="JScript" CodePage="65001" %>
<%
// Two-factor enrolment: the page makes a secret, shows it as a QR image for
// an authenticator app (and as text), and checks the code the app shows.
// The image comes from qr.asp, made for the secret in its address: the
// secret is never written to a file. A real site keeps the secret with the account; this sample
// carries it in the form, back to the browser that enrols.
Response.CodePage = 65001;
var otp = Server.CreateObject("VELK.GoogleOTP");
var account = Request.Form("account").Count ? String(Request.Form("account")) : "kim@example.com";
var result = "", error = "";
if (Request.ServerVariables("REQUEST_METHOD") == "POST" && Request.Form("secret").Count) {
  try {
    otp.SecretKey = String(Request.Form("secret"));
    var code = parseInt(String(Request.Form("code")), 10);
    result = !isNaN(code) && otp.IsValidNumber(code) ? "valid" : "invalid";
  } catch (e) {
    error = e.description || String(e);
  }
}
if (result === "" || error) otp.MakeSecretKey();  // a fresh secret unless a code was checked
var secret = otp.SecretKey;
var uri = otp.GetTOTPAuthURI("VELK sample", account);
var web = Server.CreateObject("VELK.WebUtil");
%>
<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Two-factor enrolment</title>
<link rel="stylesheet" href="../site.css">
</head>
<body>
<h1>Two-factor enrolment</h1>
<p>Scan the code with an authenticator app, then enter the six digits it shows.</p>
<p><img id="qr" alt="QR code of the enrolment address" style="padding:16px;background:#fff"
        src="qr.asp?secret=<%= Server.URLEncode(secret) %>&amp;account=<%= Server.URLEncode(account) %>"></p>
<p>Or enter the key by hand: <code id="secret"><%= Server.HTMLEncode(secret) %></code></p>
<form method="post" action="enrol.asp">
<input type="hidden" name="secret" value="<%= Server.HTMLEncode(secret) %>">
<input type="hidden" name="account" value="<%= Server.HTMLEncode(account) %>">
<p><label>Code <input name="code" inputmode="numeric" autocomplete="one-time-code" size="6"></label>
<button type="submit">Check</button></p>
</form>
<% if (result) { %>
<p id="result" class="<%= result == "valid" ? "" : "error" %>">The code is <%= result %>.</p>
<% } %>
<% if (error) { %>
<p id="error" class="error"><%= Server.HTMLEncode(error) %></p>
<% } %>
<script>var enrolmentAddress = <%= web.EncodeJsString(uri, false, true) %>;</script>
<p><a href="../default.asp">Back</a></p>
</body>
</html>
