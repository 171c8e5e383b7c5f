<%@ Language="JScript" CodePage="65001" %>
<!--#include virtual="/settings.inc"-->
<!--#include virtual="/results.inc"-->
<%
// Upload a JPEG: "VELK.PixTrim.Encoder" re-encodes it for the web at the
// quality it estimates from the file itself (quality -1), keeping its
// metadata when asked. The page shows both sizes; the re-encoded file is
// written to the work folder under a name the page makes, and the
// temporary-file service deletes it ten minutes later.
var error = "", original = null, converted = null;
if (Request.ServerVariables("REQUEST_METHOD") == "POST") {
  var upload = Server.CreateObject("VELKUpload4.Upload");
  try {
    upload.Start(workFolder);
  } catch (e) {
    Response.Status = "400 Bad Request";
    error = e.description || String(e);
  }
  var item = error ? null : upload.Form("picture");
  if (!error) error = missingFileMessage(item, "a JPEG");
  if (!error) {
    original = { name: item.FileName, bytes: item.FileSize };
    converted = { name: uniqueName("reencoded", ".jpg") };
    var encoder = Server.CreateObject("VELK.PixTrim.Encoder");
    converted.result = encoder.ConvertJpegForWeb(item.TmpFileName, workFolder + "/" + converted.name, -1,
                                                 String(upload.Form("metadata")) == "on");
    if (converted.result == 0) deleteLater(workFolder + "/" + converted.name, 10);
    if (converted.result != 0) error = "The file could not be re-encoded: " + reencodeResult(converted.result) + ".";
  }
}
%>
<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Re-encode a JPEG</title>
<link rel="stylesheet" href="../site.css">
</head>
<body>
<h1>Re-encode a JPEG for the web</h1>
<form method="post" enctype="multipart/form-data" action="reencode.asp">
<p><input type="file" name="picture" accept="image/jpeg"></p>
<p><label><input type="checkbox" name="metadata"> Keep the metadata (EXIF, comments)</label></p>
<p><button type="submit">Re-encode</button></p>
</form>
<% if (error) { %>
<p class="error"><%= Server.HTMLEncode(error) %></p>
<% } %>
<% if (original) { %>
<table id="sizes">
<tr><th>File</th><th>Bytes</th></tr>
<tr><td>Uploaded: <%= Server.HTMLEncode(original.name) %></td><td id="original-bytes"><%= original.bytes %></td></tr>
<% if (converted.result == 0) { %>
<tr><td><a href="<%= workUrl + converted.name %>">Re-encoded</a></td><td id="reencoded-bytes" data-url="<%= workUrl + converted.name %>"></td></tr>
<% } %>
</table>
<% } %>
<p><a href="../default.asp">Back</a></p>
<script>
// No object of the library tells a file's size, so the browser asks the
// server for the size of the file it was just given.
var cell = document.getElementById("reencoded-bytes");
if (cell) fetch(cell.getAttribute("data-url"), { method: "HEAD" }).then(function (r) {
  var bytes = Number(r.headers.get("Content-Length"));
  var before = Number(document.getElementById("original-bytes").textContent);
  cell.textContent = bytes + " (" + Math.round(100 * bytes / before) + " %)";
});
</script>
</body>
</html>
