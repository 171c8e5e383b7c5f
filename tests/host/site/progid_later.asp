<%@ Language="JScript" %>
<%
try {
  var calc = Server.CreateObject("Velk.TestCalcLater");
  Response.Write("made:" + calc.Add(2, 3));
} catch (e) {
  Response.Write("not made");
}
%>
