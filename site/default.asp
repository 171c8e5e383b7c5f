<%@ Language="JScript" %>
<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>velkhost</title>
<link rel="stylesheet" href="site.css">
</head>
<body>
<h1>velkhost</h1>
<p>This host runs classic ASP pages in JScript. The list below comes from the
COM registry, the table after it from this request.</p>

<h2>Sample pages</h2>
<ul id="samples">
<li><a href="upload/form.asp">Upload files with a live progress bar</a></li>
<li><a href="upload/chunked.asp">Upload a big file in resumable pieces, and download it again</a></li>
<li><a href="upload/viruscheck.asp">Upload a file and check it for viruses</a></li>
<li><a href="image/verify.asp">Verification-code picture</a></li>
<li><a href="image/thumbnail.asp">Thumbnail and web-sized JPEG of an uploaded picture</a></li>
<li><a href="image/reencode.asp">Re-encode an uploaded JPEG for the web</a></li>
<li><a href="image/effects.asp">Effect gallery of an uploaded picture</a></li>
<li><a href="tempfiles.asp">Keep an uploaded file for a few minutes</a></li>
<li><a href="mail.asp">Send a message with an uploaded attachment</a></li>
<li><a href="json/api.asp">JSON API: POST a JSON5 document, get JSON back</a></li>
<li><a href="otp/enrol.asp">Two-factor enrolment with a QR code</a></li>
<li><a href="pdf.asp">Make a PDF from HTML, with a password if you like</a></li>
<li><a href="zip/zip.asp">Upload several files and download them as one zip</a></li>
<li><a href="zip/unzip.asp">Upload a zip archive, extract it and see what it wrote</a></li>
<li><a href="blobs/files.asp">Keep uploaded files in a database</a></li>
<li><a href="encryptor.asp">Encrypt, seal and hash texts</a></li>
</ul>

<h2>Registered components</h2>
<%
var rows = [];
try {
  var info = Server.CreateObject("VelkHost.Components");
  rows = new VBArray(info.List()).toArray();
} catch (e) {
  Response.Write("<p class=\"error\">The component list is not available: " +
                 Server.HTMLEncode(e.description || String(e)) + "</p>");
}
if (rows.length) {
%>
<table>
<tr><th>ProgID</th><th>CLSID</th><th>Library</th></tr>
<% for (var i = 0; i < rows.length; i++) {
     var cells = String(rows[i]).split("\t"); %>
<tr><td><%= Server.HTMLEncode(cells[0]) %></td><td><code><%= Server.HTMLEncode(cells[1]) %></code></td><td><%= Server.HTMLEncode(cells[2] || "") %></td></tr>
<% } %>
</table>
<% } else { %>
<p>No components are registered.</p>
<% } %>

<h2>This request</h2>
<table>
<%
var names = ["REQUEST_METHOD", "URL", "QUERY_STRING", "SERVER_PROTOCOL", "REMOTE_ADDR", "REMOTE_PORT",
             "LOCAL_ADDR", "SERVER_PORT", "HTTP_HOST", "HTTP_USER_AGENT", "HTTP_ACCEPT", "CONTENT_LENGTH",
             "PATH_TRANSLATED"];
for (var i = 0; i < names.length; i++) { %>
<tr><th><%= names[i] %></th><td><%= Server.HTMLEncode(String(Request.ServerVariables(names[i]) || "")) %></td></tr>
<% } %>
<tr><th>TotalBytes</th><td><%= Request.TotalBytes %></td></tr>
<tr><th>ScriptTimeout</th><td><%= Server.ScriptTimeout %></td></tr>
</table>

<h2>Request headers (ALL_RAW)</h2>
<pre><%= Server.HTMLEncode(String(Request.ServerVariables("ALL_RAW"))) %></pre>
</body>
</html>
