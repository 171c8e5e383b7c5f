<%@ Language="JScript" CodePage="65001" %>
<%
// Encrypt and decrypt a text, seal a text for one minute, hash a password,
// all under the master password and salt given in the form. The results are
// the texts a page would store; nothing is kept on the server.
// A form field's text, "" when the form has no such field (Request.Form of a
// missing name is an empty collection, whose text is "undefined").
function field(name) {
  var value = Request.Form(name);
  return value.Count > 0 ? String(value) : "";
}
var action = field("action");
var master = field("master");
var salt = parseInt(field("salt"), 10) || 0;
var text = field("text");
var result = "", label = "", error = "";

// The current local time one minute ahead as an OLE date (days since
// 30 December 1899).
function oneMinuteFromNow() {
  var now = new Date();
  return (now.getTime() - now.getTimezoneOffset() * 60000) / 86400000 + 25569 + 1 / 1440;
}

if (action) {
  var enc = Server.CreateObject("VELKUpload4.Encryptor");
  try {
    if (action != "hash" || master) enc.Initialize(master, salt);
    if (action == "encrypt") { label = "Encrypted"; result = enc.Encrypt(text); }
    else if (action == "decrypt") { label = "Decrypted"; result = enc.Decrypt(text); }
    else if (action == "seal") { label = "Sealed for one minute"; result = enc.Seal(text, oneMinuteFromNow()); }
    else if (action == "unseal") { label = "Unsealed"; result = enc.Unseal(text); }
    else if (action == "hash") { label = "Hash"; result = enc.Hash(text); }
  } catch (e) {
    Response.Status = "400 Bad Request";
    error = e.description || String(e);
  }
}
%>
<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Encryptor</title>
<link rel="stylesheet" href="site.css">
</head>
<body>
<h1>Encrypt, seal and hash texts</h1>
<form method="post" action="encryptor.asp">
<p><label>Master password <input type="password" name="master" value=""></label>
<label>Salt <input type="number" name="salt" value="<%= salt %>"></label></p>
<p><label>Text<br><textarea name="text" rows="4" cols="60"><%= Server.HTMLEncode(text) %></textarea></label></p>
<p><button name="action" value="encrypt">Encrypt</button>
<button name="action" value="decrypt">Decrypt</button>
<button name="action" value="seal">Seal for a minute</button>
<button name="action" value="unseal">Unseal</button>
<button name="action" value="hash">Hash a password</button></p>
</form>
<% if (error) { %>
<p id="error" class="error"><%= Server.HTMLEncode(error) %></p>
<% } else if (label) { %>
<p><%= label %>:</p>
<pre id="result"><%= Server.HTMLEncode(String(result)) %></pre>
<% } %>
<p><a href="default.asp">Back to the start page</a></p>
</body>
</html>
