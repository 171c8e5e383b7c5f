<%@ Language="JScript" CodePage="65001" %>
<!--#include virtual="/settings.inc"-->
<!--#include virtual="/mail_settings.inc"-->
<%
// Send a message with an uploaded attachment to the address the form names,
// through the server of mail_settings.inc, and show the VelkSmtpError result.
// The attachment is saved under a name the page makes (its extension kept
// only when it is a plain document or picture type) and deleted once sent.
var error = "", outcome = null, sentTo = "";
var plainExtensions = /^\.(txt|csv|pdf|png|jpe?g|gif|zip|docx?|xlsx?|pptx?|hwp)$/i;
if (Request.ServerVariables("REQUEST_METHOD") == "POST") {
  var upload = Server.CreateObject("VELKUpload4.Upload");
  try {
    upload.Start(workFolder);
  } catch (e) {
    Response.Status = "400 Bad Request";
    error = e.description || String(e);
  }
  if (!error) {
    sentTo = String(upload.Form("to") || "");
    var mail = Server.CreateObject("VELKUpload4.Smtp");
    mail.ServerName = mailServer;
    mail.ServerPort = mailPort;
    mail.UseTLS = mailUseTls;
    mail.Charset = "utf-8";
    mail.FromAddress = mailFromAddress;
    mail.FromName = mailFromName;
    mail.Subject = String(upload.Form("subject") || "");
    mail.BodyText = String(upload.Form("body") || "");
    mail.AddToAddr(sentTo, String(upload.Form("name") || ""));
    var item = null, saved = null;
    try {
      item = upload.Form("file");
      if (!item.IsFile) item = null;
    } catch (e) {
      item = null;  // the form has no file field
    }
    if (item) {
      var clientName = String(item.FileName), dot = clientName.lastIndexOf(".");
      var extension = dot >= 0 ? clientName.substring(dot) : "";
      if (!plainExtensions.test(extension)) extension = ".bin";
      saved = String(item.SaveAs(workFolder + "/" + uniqueName("attachment", extension.toLowerCase())));
      mail.AddAttachFile(saved);
    }
    var valid = mail.IsValidEmail(sentTo, 1);
    if (!valid) {
      error = "The address is not an e-mail address.";
    } else {
      var result = mail.Send();
      outcome = { type: result.Type, code: result.Code, description: String(result.Description) };
      // No connection: the name did not resolve (Type 1), or a socket error
      // (a Winsock number, 10061 when nothing listens there).
      if (outcome.type == 1 || outcome.type == 2 || (outcome.code >= 10000 && outcome.code < 12000)) {
        error = "Could not connect to the mail server " + mailServer + ":" + mailPort + " (" +
                (outcome.type == 1 ? "the name does not resolve" : "nothing answers there") +
                "). Set mailServer and mailPort in mail_settings.inc, in the site's folder, to your SMTP server.";
      }
    }
    if (saved) item.Delete();
  }
}
%>
<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Send mail</title>
<link rel="stylesheet" href="site.css">
</head>
<body>
<h1>Send a message with an attachment</h1>
<p id="server">Sent through the mail server <code><%= Server.HTMLEncode(mailServer + ":" + mailPort) %></code>.
To use another, set <code>mailServer</code> and <code>mailPort</code> (and <code>mailUseTls</code>) in
<code>mail_settings.inc</code> in the site's folder.</p>
<form method="post" enctype="multipart/form-data" action="mail.asp">
<p><label>To <input type="email" name="to" required></label>
<label>Name <input type="text" name="name"></label></p>
<p><label>Subject <input type="text" name="subject"></label></p>
<p><textarea name="body" rows="6" cols="60"></textarea></p>
<p><input type="file" name="file"></p>
<p><button type="submit">Send</button></p>
</form>
<% if (error) { %>
<p class="error" id="error"><%= Server.HTMLEncode(error) %></p>
<% } %>
<% if (outcome) { %>
<table id="result">
<tr><th>Type</th><td id="type"><%= outcome.type %></td></tr>
<tr><th>Code</th><td id="code"><%= outcome.code %></td></tr>
<tr><th>Description</th><td id="description"><%= Server.HTMLEncode(outcome.description) %></td></tr>
</table>
<p id="verdict"><%= outcome.type == 0 ? "Sent to " + Server.HTMLEncode(sentTo) + "." : "Not sent." %></p>
<% } %>
<p><a href="default.asp">Back</a></p>
</body>
</html>
