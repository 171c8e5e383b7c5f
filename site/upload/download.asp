<%@ Language="JScript" CodePage="65001" %>
<!--#include file="settings.inc"-->
<%
// Sends a file that chunk.asp saved, resumable (byte ranges, ETag), as an
// attachment. Only names chunk.asp gives ("chunked-<id>-<name>") are served,
// from the saved folder and nowhere else.
var name = String(Request.QueryString("name") || "");
if (!/^chunked-[A-Za-z0-9]+-[^\/\\]+$/.test(name) || name.indexOf("..") >= 0) {
  Response.Status = "404 Not Found";
  Response.Write("No such file.");
  Response.End();
}
var download = Server.CreateObject("VELKUpload4.Download");
download.FilePath = savedFolder + "/" + name;
download.FileName = name.replace(/^chunked-[A-Za-z0-9]+-/, "");
try {
  // Nothing the page wrote before (line breaks between its script blocks)
  // may go in front of the file.
  Response.Clear();
  download.TransferFile(true, true);
} catch (e) {
  Response.Clear();
  Response.Status = "404 Not Found";
  Response.Write("No such file.");
}
%>
