<%@ Language="JScript" CodePage="65001" %>
<!--#include virtual="/settings.inc"-->
<!--#include virtual="/results.inc"-->
<%
// Type or upload HTML and get a PDF: "VELK.PdfDocument" sends the page to the
// service's PDF server, which runs wkhtmltopdf (and qpdf when a password is
// given). The PDF is written to the work folder under a name the page makes
// and registered with the temporary-file service, which deletes it after ten
// minutes; when that service cannot be reached no PDF is made.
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
    var doc = Server.CreateObject("VELK.PdfDocument");
    // A form without a file field has no item of that name.
    var item = null;
    try {
      item = upload.Form("file");
      if (!item || !item.IsFile || item.FileSize == 0) item = null;
    } catch (e) {
      item = null;
    }
    var html = "";
    try {
      html = String(upload.Form("html") || "");
    } catch (e) {
      html = "";
    }
    if (item) {
      try {
        html = doc.LoadTextFromFile(item.TmpFileName);
      } catch (e) {
        error = e.description || String(e);
      }
    }
    if (!error && !/\S/.test(html)) error = "Type some HTML or choose an HTML file.";
    if (!error) {
      doc.BodyHtml = html;
      // A visitor's HTML: its scripts do not run, and it fetches nothing
      // (every load goes to a proxy that is not there, so it cannot reach
      // what the service's machine reaches, its loopback say); what it
      // cannot load is left out of the PDF.
      // wkhtmltopdf ends with an error when a load was refused, though it
      // made the PDF: that error is not the job's.
      doc.BodyHtmlOptions = "--disable-javascript --proxy http://127.0.0.1:9 " +
                            "--load-error-handling ignore --load-media-error-handling ignore";
      doc.IgnorePdfError = true;
      doc.PageSize = String(upload.Form("pagesize")) == "Letter" ? "Letter" : "A4";
      var password = String(upload.Form("password") || "");
      if (password) {
        doc.Encryptor.Key = "256 AES";
        doc.Encryptor.UserPassword = password;
      }
      made = { name: uniqueName("document", ".pdf"), locked: password != "", result: -1 };
      // Registered first: a PDF that nobody would delete is not made at all.
      if (!Server.CreateObject("VELKUpload4.TempFileManager").AddFile(workFolder + "/" + made.name, 10)) {
        error = "The temporary-file service could not be reached, so no PDF is made.";
      } else if (!doc.Connect(pdfPort, 60)) {
        error = "The PDF service could not be reached.";
      } else {
        made.result = doc.Write(workFolder + "/" + made.name);
        doc.Close();
        if (made.result != 0) error = "The PDF could not be made: " + pdfResult(made.result) + ".";
      }
    }
  }
}
%>
<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>HTML to PDF</title>
<link rel="stylesheet" href="site.css">
</head>
<body>
<h1>Make a PDF from HTML</h1>
<form method="post" enctype="multipart/form-data" action="pdf.asp">
<p><label>HTML<br><textarea name="html" rows="10" cols="80">&lt;h1&gt;Hello, 안녕하세요&lt;/h1&gt;
&lt;p&gt;A page made by the PDF service.&lt;/p&gt;</textarea></label></p>
<p><label>or an HTML file <input type="file" name="file" accept=".htm,.html,text/html"></label></p>
<p><label>Paper <select name="pagesize"><option>A4</option><option>Letter</option></select></label></p>
<p><label>Password (optional) <input type="password" name="password" autocomplete="new-password"></label></p>
<p><button type="submit">Make the PDF</button></p>
</form>
<% if (error) { %>
<p class="error"><%= Server.HTMLEncode(error) %></p>
<% } %>
<% if (made && made.result == 0) { %>
<p id="made"><a href="<%= workUrl + made.name %>"><%= made.name %></a> is ready<%= made.locked ? ", locked with your password" : "" %>.
It is deleted in ten minutes.</p>
<% } %>
<p><a href="default.asp">Back</a></p>
</body>
</html>
