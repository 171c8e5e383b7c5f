<%@ Language="JScript" %>
<%
var hooks = Server.CreateObject("VelkAspTest.Hooks");
var rows = [
  ["pick", hooks.Pick],
  ["pick(2)", hooks.Pick(2)],
  ["pick text", hooks.Text(hooks.Pick)],
  ["form(1)", Request.Form(1)],
  ["form.item(2)", Request.Form.Item(2)],
  ["form.item(name)", Request.Form.Item("b")],
  ["form.key(1)", Request.Form.Key(1)],
  ["qs(1)", Request.QueryString(1)],
  ["qs(1).item(2)", Request.QueryString(1).Item(2)],
  ["qs(9)", Request.QueryString(9)],
  ["sv.item", Request.ServerVariables.Item("REQUEST_METHOD")]
];
Application("indexed-a", "first");
Application("indexed-b", 2);
var names = [];
for (var i = 1; i <= Application.Contents.Count; ++i) {
  if (Application.Contents.Key(i).indexOf("indexed-") == 0) names.push(Application.Contents.Key(i) + "=" + Application.Contents(i));
}
rows.push(["contents(i)", names.join(",")]);
for (var r = 0; r < rows.length; ++r) Response.Write(rows[r][0] + "=[" + rows[r][1] + "]\n");
%>
