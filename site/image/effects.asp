<%@ Language="JScript" CodePage="65001" %>
<!--#include virtual="/settings.inc"-->
<!--#include virtual="/results.inc"-->
<%
// Upload a picture: the page shows it through every named effect and layer
// style, each on a copy 240 pixels wide, with the parameters listed beside
// it. The pictures are written to the work folder under names the page
// makes (the temporary-file service deletes them ten minutes later); the
// uploaded file itself is not kept.
var gallery = [
  { name: "auto-level", params: { "low-percent": 1, "high-percent": 1 } },
  { name: "auto-contrast", params: { "low-percent": 1, "high-percent": 1 } },
  { name: "adjust-color", params: { contrast: 20, brightness: 10, saturation: 40, hue: 0, gamma: 0 } },
  { name: "adjust-color", params: { hue: 50 } },
  { name: "adjust-rgb-color", params: { red: 30, green: 0, blue: -30 } },
  { name: "negative", params: {} },
  { name: "sepia", params: {} },
  { name: "gray-scale", params: {} },
  { name: "gaussian-blur", params: { radius: 4 } },
  { name: "sharpen", params: { weight: 3 } },
  { name: "smooth", params: { weight: 2 } },
  { name: "jitter", params: { radius: 4 } },
  { name: "noise", params: { amount: 40 } },
  { name: "oil-painting", params: { radius: 3 } },
  { name: "glowing-hot", params: { size: 30, "background-color": "#000000" } },
  { name: "sketch", params: { "blur-radius": 10, "adjust-level": 1 } },
  { name: "whitening", params: { "blur-radius": 10, contrast: 20, brightness: 40 } },
  { name: "highlight-drop-shadow", params: { "foreground-color": "#3366cc", "background-color": "#ffffff" } },
  { name: "3d-bevel", params: { "bevel-emboss": "true", "bevel-size": 8, "drop-shadow": "true",
                                "gradient-overlay": "true", "gradient-overlay-alpha": 96 } }
];
var made = null, error = "";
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
    made = [];
    var image = Server.CreateObject("VELKUpload4.Image");
    for (var i = 0; i < gallery.length && !error; i++) {
      var result = image.Load(item.TmpFileName);
      if (result != 0) {
        error = "The file cannot be shown: " + pictureResult(result) + ".";
        break;
      }
      image.Resize(240, Math.max(1, Math.round(image.Height * 240 / image.Width)), 0);
      var param = Server.CreateObject("VELKUpload4.ImageParam");
      var shown = [];
      for (var key in gallery[i].params) {
        param.Add(key, gallery[i].params[key]);
        shown.push(key + " = " + gallery[i].params[key]);
      }
      image.SetEffect(gallery[i].name, param);
      var file = uniqueName("effect", ".png");
      made.push({ name: gallery[i].name, params: shown.join(", "), file: file,
                  result: image.Save(workFolder + "/" + file, 90, false) });
      if (made[made.length - 1].result == 0) deleteLater(workFolder + "/" + file, 10);
      image.Close();
    }
  }
}
%>
<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Effect gallery</title>
<link rel="stylesheet" href="../site.css">
<style>
figure { display: inline-block; margin: 0.5em; vertical-align: top; width: 250px; }
figcaption { font-size: 0.8em; }
</style>
</head>
<body>
<h1>Effect gallery</h1>
<form method="post" enctype="multipart/form-data" action="effects.asp">
<p><input type="file" name="picture" accept="image/*"> <button type="submit">Upload</button></p>
</form>
<% if (error) { %>
<p class="error"><%= Server.HTMLEncode(error) %></p>
<% } %>
<% if (made) for (var i = 0; i < made.length; i++) { var m = made[i]; %>
<figure class="effect"><% if (m.result == 0) { %><img src="<%= workUrl + m.file %>" alt="<%= m.name %>"><% } else { %><p class="error">Not made: <%= Server.HTMLEncode(pictureResult(m.result)) %>.</p><% } %>
<figcaption><b><%= m.name %></b><br><%= Server.HTMLEncode(m.params) %></figcaption></figure>
<% } %>
<p><a href="../default.asp">Back</a></p>
</body>
</html>
