<%@ Language="JScript" %>
<%
// Calls on the left of an assignment put the default member with those arguments.
var rows = [];
Application("assign-a") = 5;
rows.push("application=" + Application("assign-a"));
Application.Contents("assign-b") = "text = (not code)";
rows.push("contents=" + Application.Contents("assign-b"));
Application("assign-a") += 2;
Application("assign-a")++;
Application("assign-a")--;
rows.push("compound=" + Application("assign-a"));
var names = ["assign-c"];
Application(names[0]) = Application("assign-a") * 2, rows.push("comma=" + Application("assign-c"));
if (true) Application("assign-d") = 'x' + "/" + /=/.source; else rows.push("else");
rows.push("regex=" + Application("assign-d"));
var s = "Application('no') = 1"; // Application("no") = 2
/* Application("no") = 3 */
rows.push("untouched=" + (Application("no") === undefined) + ":" + s);
var o = { f: function () { return 1; } };
try { o.f() = 2; } catch (e) { rows.push("plain function=" + (e.number & 0xFFFF) + ":" + e.description); }
var v = (Application("assign-e") = 7);
rows.push("value=" + v + ":" + Application("assign-e"));
Response.Write(rows.join("\n"));
%>
<% try {
  Application("assign-f")(1) = 3;
} catch (e) { Response.Write("\nnested=" + (e.number & 0xFFFF)); }
Response.Write("\nline=");
try { null(1) = 2; } catch (e) { Response.Write(e.lineNumber !== undefined); }
%>
