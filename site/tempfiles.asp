<%@ Language="JScript" CodePage="65001" %>
<!--#include virtual="/settings.inc"-->
<%
// Upload a file and keep it for a few minutes: the page saves it in the work
// folder under a name it makes and registers it with the temporary-file
// service (TempFileManager), which deletes it when the minutes have passed.
// AddFile only says whether the service could be reached; when it could not,
// nobody would delete the file, so the page does not keep it.
var error = "", kept = null;

// A kept file goes back under the name it was uploaded with (the link gives
// it), with the type of that name; only names this page makes are served.
var keptName = Request.QueryString("file").Count > 0 ? String(Request.QueryString("file")) : "";
if (keptName) {
  Response.Clear();
  var given = Request.QueryString("name").Count > 0 ? String(Request.QueryString("name")) : "";
  var download = Server.CreateObject("VELKUpload4.Download");
  try {
    if (!/^kept-[a-z0-9]+-[a-z0-9]+\.tmp$/.test(keptName)) throw new Error("not a kept file");
    download.FilePath = workFolder + "/" + keptName;
    download.FileName = given.replace(/^.*[\/\\]/, "") || keptName;
    download.TransferFile(true);
  } catch (e) {
    Response.Clear();
    Response.Status = "404 Not Found";
    Response.Write("No such file: it was deleted when its minutes had passed, or never kept.");
  }
  Response.End();
}

if (Request.ServerVariables("REQUEST_METHOD") == "POST") {
  var upload = Server.CreateObject("VELKUpload4.Upload");
  try {
    upload.Start(workFolder);
  } catch (e) {
    Response.Status = "400 Bad Request";
    error = e.description || String(e);
  }
  var item = error ? null : upload.Form("file");
  if (!error && (!item || !item.IsFile)) error = "Choose a file to upload.";
  if (!error) {
    var minutes = Math.max(1, Math.min(60, parseInt(String(upload.Form("minutes")), 10) || 5));
    var name = uniqueName("kept", ".tmp");
    var saved = String(item.SaveAs(workFolder + "/" + name));  // the path it was saved under
    kept = { client: item.FileName, bytes: item.FileSize, name: saved.substring(saved.lastIndexOf("/") + 1),
             minutes: minutes };
    kept.registered = Server.CreateObject("VELKUpload4.TempFileManager").AddFile(saved, minutes);
    if (!kept.registered) item.Delete();
  }
}
%>
<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Temporary files</title>
<link rel="stylesheet" href="site.css">
</head>
<body>
<h1>Keep an uploaded file for a few minutes</h1>
<form method="post" enctype="multipart/form-data" action="tempfiles.asp">
<p><input type="file" name="file"></p>
<p><label>Minutes <input type="number" name="minutes" value="5" min="1" max="60"></label></p>
<p><button type="submit">Upload</button></p>
</form>
<% if (error) { %>
<p class="error"><%= Server.HTMLEncode(error) %></p>
<% } %>
<% if (kept && kept.registered) { %>
<p id="kept">"<%= Server.HTMLEncode(kept.client) %>" (<%= kept.bytes %> bytes) is kept as
<a href="<%= workUrl + kept.name %>"><%= kept.name %></a>
(<a id="download" href="tempfiles.asp?file=<%= kept.name %>&amp;name=<%= Server.URLEncode(kept.client) %>">download
it as "<%= Server.HTMLEncode(kept.client) %>"</a>).</p>
<p id="registered">It is registered with the temporary-file service and deleted in <%= kept.minutes %> minutes.</p>
<% } else if (kept) { %>
<p id="unregistered" class="error">"<%= Server.HTMLEncode(kept.client) %>" (<%= kept.bytes %> bytes) was not kept:
the temporary-file service could not be reached, and nobody else would delete it.</p>
<% } %>
<p><a href="default.asp">Back</a></p>
</body>
</html>
