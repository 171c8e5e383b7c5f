<%@ Language="JScript" CodePage="65001" %>
<%
// The upload form. The progress id is made here, before the upload starts,
// so that progress.asp can be polled with it while save.asp receives the body.
var progress = Server.CreateObject("VELKUpload4.Progress");
var id = String(progress.NewID);
%>
<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Upload</title>
<link rel="stylesheet" href="../site.css">
<style>
#bar { width: 400px; height: 18px; border: 1px solid #888; }
#fill { width: 0; height: 100%; background: #4a7; }
</style>
</head>
<body>
<h1>Upload files</h1>
<form id="upload" method="post" enctype="multipart/form-data" action="save.asp?pid=<%= Server.URLEncode(id) %>">
<p><label>Title <input type="text" name="title"></label></p>
<p><input type="file" name="files" multiple></p>
<p><input type="file" name="more"></p>
<p><button type="submit">Upload</button></p>
</form>
<div id="bar"><div id="fill"></div></div>
<p id="status">Choose files and press Upload.</p>
<div id="result"></div>
<script>
var pid = "<%= id %>";
var form = document.getElementById("upload");
var fill = document.getElementById("fill");
var statusLine = document.getElementById("status");
var polling = null;
var finished = false;

function show(percentage) {
  fill.style.width = percentage + "%";
  fill.setAttribute("data-percentage", percentage);
}

function poll() {
  var r = new XMLHttpRequest();
  r.open("GET", "progress.asp?pid=" + encodeURIComponent(pid) + "&t=" + Date.now());
  r.onload = function () {
    if (finished) return;  // a late reading must not hide the result
    try {
      var p = JSON.parse(r.responseText);
      show(p.percentage);
      statusLine.textContent = p.transferred + " of " + p.total + " bytes (" + p.percentage + "%), " +
                               p.bytesPerSec + " bytes/s";
    } catch (e) {}
  };
  r.send();
}

form.addEventListener("submit", function (event) {
  event.preventDefault();
  var r = new XMLHttpRequest();
  r.open("POST", form.action);
  r.onload = function () {
    clearInterval(polling);
    finished = true;
    if (r.status == 200) show(100);
    document.getElementById("result").innerHTML = r.responseText;
    statusLine.textContent = r.status == 200 ? "Done." : "The upload failed.";
  };
  r.send(new FormData(form));
  polling = setInterval(poll, 250);
});
</script>
</body>
</html>
