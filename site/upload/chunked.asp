<%@ Language="JScript" CodePage="65001" %>
<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Chunked upload</title>
<link rel="stylesheet" href="../site.css">
<style>
#bar { width: 400px; height: 18px; border: 1px solid #888; }
#fill { width: 0; height: 100%; background: #4a7; }
</style>
</head>
<body>
<h1>Upload a big file in pieces</h1>
<p>The file goes to the server in 5 MB pieces, each a request of its own with a
<code>Content-Range</code> header. Reload the page during an upload and choose
the same file again: the upload goes on from the last piece the server took.</p>
<p><input type="file" id="file"> <button id="send" type="button">Upload</button></p>
<div id="bar"><div id="fill"></div></div>
<p id="status">Choose a file and press Upload.</p>
<p id="result"></p>
<script>
var PIECE = 5 * 1024 * 1024;
var fill = document.getElementById("fill");
var statusLine = document.getElementById("status");
var result = document.getElementById("result");

function show(sent, total) {
  var percentage = total ? Math.floor(sent * 100 / total) : 100;
  fill.style.width = percentage + "%";
  fill.setAttribute("data-percentage", percentage);
  statusLine.textContent = "Sent " + sent + " of " + total + " bytes.";
}

// One upload id per file (name, size and date), kept with the next offset so
// that a reload resumes instead of starting over.
function keyOf(file) { return "chunked:" + file.name + ":" + file.size + ":" + file.lastModified; }
function newId() {
  var bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.prototype.map.call(bytes, function (b) { return ("0" + b.toString(16)).slice(-2); }).join("");
}

async function sendPiece(file, id, start) {
  var end = Math.min(start + PIECE, file.size);
  for (var attempt = 1; ; attempt++) {
    try {
      var reply = await fetch("chunk.asp", {
        method: "POST",
        headers: {
          "file-name": encodeURIComponent(file.name),
          "file-uid": id,
          "Content-Range": "bytes " + start + "-" + (end - 1) + "/" + file.size
        },
        body: file.slice(start, end)
      });
      var answer = await reply.json();
      if (!reply.ok) throw new Error(answer.error || reply.statusText);
      return { end: end, answer: answer };
    } catch (e) {
      if (attempt >= 3) throw e;
      await new Promise(function (r) { setTimeout(r, 1000 * attempt); });
    }
  }
}

async function upload() {
  var file = document.getElementById("file").files[0];
  if (!file) { statusLine.textContent = "Choose a file first."; return; }
  if (file.size === 0) { statusLine.textContent = "The file is empty."; return; }
  var key = keyOf(file);
  var state = JSON.parse(localStorage.getItem(key) || "null") || { id: newId(), next: 0 };
  if (state.next > 0) statusLine.textContent = "Resuming at byte " + state.next + ".";
  try {
    var answer = null;
    for (var start = state.next; start < file.size; ) {
      var piece = await sendPiece(file, state.id, start);
      start = piece.end;
      answer = piece.answer;
      localStorage.setItem(key, JSON.stringify({ id: state.id, next: start }));
      show(start, file.size);
    }
    localStorage.removeItem(key);
    if (answer && answer.completed) {
      statusLine.textContent = "Done.";
      var link = document.createElement("a");
      link.id = "download";
      link.href = "download.asp?name=" + encodeURIComponent(answer.saved);
      link.textContent = "Download " + answer.saved;
      result.textContent = "";
      result.appendChild(link);
    } else {
      statusLine.textContent = "The server did not receive every piece; upload the file again.";
    }
  } catch (e) {
    statusLine.textContent = "Stopped: " + e.message + ". Press Upload to go on.";
  }
}

document.getElementById("send").addEventListener("click", upload);
</script>
</body>
</html>
