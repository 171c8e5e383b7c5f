<%@ Language="JScript" %>
<%
var calc = Server.CreateObject("Velk.TestCalc");
var out = [];
out.push(typeof calc.Value);
out.push(calc.Add(2, 3));
out.push(calc.Add(2, 3, 10));
calc.Value = 7.5;
out.push(calc.Value);
calc.Name = "pocket";
out.push(calc.Name);
out.push(calc.Items.Count);
out.push(String(calc.Items(2)));
out.push(calc.Items(2).Index);
var names = [];
for (var e = new Enumerator(calc.Items); !e.atEnd(); e.moveNext()) names.push(String(e.item()));
out.push(names.join("+"));
var bytes = calc.Bytes(5);
var vba = new VBArray(bytes);
out.push(vba.lbound() + ".." + vba.ubound() + ":" + vba.toArray().join(","));
out.push(calc.Cell(3));
try {
  calc.Fail("it broke");
  out.push("no error");
} catch (err) {
  out.push((err.number >>> 0).toString(16) + "/" + err.description + "/" + err.source);
}
try {
  calc.Cell(42);
} catch (err) {
  out.push((err.number >>> 0).toString(16));
}
Response.Write(out.join("|"));
%>