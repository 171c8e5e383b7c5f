<%@ Language="JScript" CodePage="65001" %>
<!--#include virtual="/settings.inc"-->
<!--#include virtual="/results.inc"-->
<%
// Upload several files and download them as one zip archive (ZipFile),
// optionally protected by a password. Each file goes into the archive under
// the name the browser sent; the archive is written to the work folder under
// a name the page makes and offered as a download; the temporary-file
// service deletes it ten minutes later.
var error = "", made = null;
if (Request.ServerVariables("REQUEST_METHOD") == "POST") {
  var upload = Server.CreateObject("VELKUpload4.Upload");
  try {
    upload.Start(workFolder);
  } catch (e) {
    Response.Status = "400 Bad Request";
    error = e.description || String(e);
  }
  if (!error) {
    var files = [];
    for (var e = new Enumerator(upload.Form); !e.atEnd(); e.moveNext()) {
      var forms = e.item();
      for (var i = 1; i <= forms.Count; i++) {
        var item = forms(i);
        if (item.IsFile && String(item.FileName) != "") files.push(item);
      }
    }
    if (files.length == 0) error = "Choose one or more files to upload.";
  }
  if (!error) {
    var password = String(upload.Form("password") || "");
    made = { name: uniqueName("files", ".zip"), entries: [] };
    var zip = Server.CreateObject("VELKUpload4.ZipFile");
    var created = false;
    try {
      created = zip.Create(workFolder + "/" + made.name, password);
      if (!created) error = "The archive could not be created.";
    } catch (e) {
      error = e.description || String(e);  // a password the server's code page cannot hold
    }
    if (!created) {
      made = null;
    } else {
      for (var i = 0; i < files.length; i++) {
        made.entries.push({ name: String(files[i].FileName), bytes: files[i].FileSize,
                            result: zip.AddFileEx(files[i].TmpFileName, files[i].FileName) });
      }
      zip.Close();
      deleteLater(workFolder + "/" + made.name, 10);
      made.encrypted = password != "";
    }
  }
}
%>
<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Zip uploaded files</title>
<link rel="stylesheet" href="../site.css">
</head>
<body>
<h1>Zip uploaded files</h1>
<form method="post" enctype="multipart/form-data" action="zip.asp">
<p><input type="file" name="files" multiple></p>
<p><label>Password (optional) <input type="password" name="password" autocomplete="new-password"></label></p>
<p><button type="submit">Upload and zip</button></p>
</form>
<% if (error) { %>
<p class="error"><%= Server.HTMLEncode(error) %></p>
<% } %>
<% if (made) { %>
<table id="entries">
<tr><th>File</th><th>Bytes</th><th>Result</th></tr>
<% for (var i = 0; i < made.entries.length; i++) { var m = made.entries[i]; %>
<tr><td><%= Server.HTMLEncode(m.name) %></td><td><%= m.bytes %></td><td class="result" data-code="<%= m.result %>"><%= m.result == 0 ? "added" : Server.HTMLEncode(zipResult(m.result)) %></td></tr>
<% } %>
</table>
<p><a id="download" href="<%= workUrl + made.name %>" download>Download the archive</a><%= made.encrypted ? " (encrypted)" : "" %></p>
<% } %>
<p><a href="unzip.asp">Upload a zip archive and extract it</a> · <a href="../default.asp">Start page</a></p>
</body>
</html>
