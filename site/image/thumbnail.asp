<%@ Language="JScript" CodePage="65001" %>
<!--#include virtual="/settings.inc"-->
<!--#include virtual="/results.inc"-->
<%
// Upload a picture: the page makes a thumbnail whose longer side is 200
// pixels and a web-sized JPEG (Image4.SaveJpegForWeb, quality 85), and, to
// compare, the engine's own JPEG at the same quality. The files are written
// to the work folder under names the page makes; the uploaded file itself is
// not kept, and the temporary-file service deletes the files ten minutes
// later.
var quality = 85;
var made = null, error = "", original = null;
if (Request.ServerVariables("REQUEST_METHOD") == "POST") {
  var upload = Server.CreateObject("VELKUpload4.Upload");
  try {
    upload.Start(workFolder);
  } catch (e) {
    Response.Status = "400 Bad Request";
    error = e.description || String(e);
  }
  var item = error ? null : upload.Form("picture");
  if (!error) error = missingFileMessage(item, "a picture");
  if (!error) {
    original = { name: item.FileName, bytes: item.FileSize };
    var image = Server.CreateObject("VELKUpload4.Image");
    var result = image.Load(item.TmpFileName);
    if (result != 0) {
      error = "The file cannot be shown: " + pictureResult(result) + ".";
    } else {
      original.width = image.Width;
      original.height = image.Height;
      var landscape = image.Width >= image.Height;
      made = [
        { what: "Thumbnail", name: uniqueName("thumb", ".jpg") },
        { what: "Web-sized JPEG", name: uniqueName("web", ".jpg") },
        { what: "Engine's own JPEG", name: uniqueName("plain", ".jpg") }
      ];
      var results = [
        image.SaveThumbnail(workFolder + "/" + made[0].name, landscape ? 200 : 0, landscape ? 0 : 200, quality),
        image.SaveJpegForWeb(workFolder + "/" + made[1].name, quality, false),
        image.Save(workFolder + "/" + made[2].name, quality, false)
      ];
      // Pixel sizes are read back from the files themselves.
      var check = Server.CreateObject("VELKUpload4.Image");
      for (var i = 0; i < made.length; i++) {
        made[i].result = results[i];
        if (results[i] == 0) deleteLater(workFolder + "/" + made[i].name, 10);
        if (results[i] == 0 && check.Load(workFolder + "/" + made[i].name) == 0) {
          made[i].width = check.Width;
          made[i].height = check.Height;
        }
        check.Close();
      }
    }
    image.Close();
  }
}
%>
<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Thumbnail and web-sized JPEG</title>
<link rel="stylesheet" href="../site.css">
</head>
<body>
<h1>Thumbnail and web-sized JPEG</h1>
<form method="post" enctype="multipart/form-data" action="thumbnail.asp">
<p><input type="file" name="picture" accept="image/*"> <button type="submit">Upload</button></p>
</form>
<% if (error) { %>
<p class="error"><%= Server.HTMLEncode(error) %></p>
<% } %>
<% if (original) { %>
<table id="sizes">
<tr><th>File</th><th>Bytes</th><th>Pixels</th><th>Result</th></tr>
<tr><td>Uploaded: <%= Server.HTMLEncode(original.name) %></td><td><%= original.bytes %></td><td><%= original.width || "?" %> × <%= original.height || "?" %></td><td></td></tr>
<% if (made) for (var i = 0; i < made.length; i++) { var m = made[i]; %>
<tr class="made"><td><a href="<%= workUrl + m.name %>"><%= m.what %></a></td><td class="bytes" data-url="<%= workUrl + m.name %>"></td><td><%= m.width || "?" %> × <%= m.height || "?" %></td><td><%= m.result == 0 ? "made" : Server.HTMLEncode(pictureResult(m.result)) %></td></tr>
<% } %>
</table>
<% if (made && made[0].result == 0) { %>
<p><img src="<%= workUrl + made[0].name %>" alt="thumbnail"></p>
<% } %>
<% } %>
<p><a href="../default.asp">Back</a></p>
<script>
// No object of the library tells a file's size, so the browser asks the
// server for the sizes of the files it was just given.
var cells = document.querySelectorAll("td.bytes");
for (var i = 0; i < cells.length; i++) (function (cell) {
  fetch(cell.getAttribute("data-url"), { method: "HEAD" }).then(function (r) {
    cell.textContent = r.ok ? r.headers.get("Content-Length") : "gone";
  });
})(cells[i]);
</script>
</body>
</html>
