<%@ Language="JScript" %>
<%
// The progress of the upload whose id is given, as JSON, for the form page to poll.
Response.ContentType = "application/json";
Response.CacheControl = "no-cache";
var progress = Server.CreateObject("VELKUpload4.Progress");
progress.ID = String(Request.QueryString("pid") || "");
Response.Write("{\"total\":" + progress.TotalBytes +
               ",\"transferred\":" + progress.TransferBytes +
               ",\"percentage\":" + progress.Percentage +
               ",\"bytesPerSec\":" + progress.BytesPerSec +
               ",\"processing\":" + (progress.Processing ? "true" : "false") + "}");
%>
