<%@ Language="JScript" CodePage="65001" %>
<!--#include virtual="/settings.inc"-->
<!--#include virtual="/results.inc"-->
<%
// A verification-code picture: six random letters and digits drawn by
// Image4.DrawVerificationCode (each letter turned a little, three lines
// across, and noise), saved as PNG in the work folder and shown below.
// The library has no object that hands a file's bytes to a script, so the
// picture is served as a file of its own; it is registered with the
// temporary-file service for a few minutes, which deletes it afterwards.
var letters = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
var code = "";
for (var i = 0; i < 6; i++) code += letters.charAt(Math.floor(Math.random() * letters.length));

var fontSize = 20;
var cell = Math.floor(fontSize * 1.3333 + fontSize * 0.15);  // the width of one letter's cell
var margin = 5;
// A turned letter's cell grows to the bounds of its turned corners (up to
// 1.42 times the cell at 45 degrees) and is drawn from the top edge: the
// picture is that tall, and that much wider after the last letter, so that
// no letter is cut at its edges.
var turned = Math.ceil(cell * 1.42);
var width = margin * 2 + cell * (code.length - 1) + turned, height = turned;

var image = Server.CreateObject("VELKUpload4.Image");
var name = uniqueName("code", ".png");
var result = image.Create(width, height, "#FFFFFF");
if (result == 0) {
  image.SetFont("Arial", fontSize, 1);  // bold
  image.DrawVerificationCode(margin, code, 1 | 2 | 4);  // rotate, noise, lines
  result = image.Save(workFolder + "/" + name, 0, false);
}
image.Close();
var kept = false;
if (result == 0) kept = Server.CreateObject("VELKUpload4.TempFileManager").AddFile(workFolder + "/" + name, 5);
%>
<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Verification code</title>
<link rel="stylesheet" href="../site.css">
</head>
<body>
<h1>Verification code</h1>
<% if (result == 0) { %>
<p><img id="code" src="<%= workUrl + name %>" width="<%= width %>" height="<%= height %>" alt="verification code"></p>
<p>A new code is drawn each time this page loads: <a href="verify.asp">another code</a>.</p>
<p><%= kept ? "The picture is deleted in 5 minutes." : "The temporary-file service is not running: the picture stays in the work folder." %></p>
<% } else { %>
<p class="error">The picture could not be made: <%= Server.HTMLEncode(pictureResult(result)) %>.</p>
<% } %>
<p><a href="../default.asp">Back</a></p>
</body>
</html>
