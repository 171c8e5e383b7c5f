<%@ Language="JScript" %>
<%
var calc = Server.CreateObject("Velk.TestCalc");
var out = [];
calc.Name = Request.QueryString("n");
out.push(calc.Name);
out.push(calc.Add(Request.QueryString("a"), 1));
calc.Name = Request.QueryString("q");
out.push(calc.Name);
calc.Name = Request.QueryString("missing");
out.push("[" + calc.Name + "]");
calc.Name = Request.Form("f");
out.push(calc.Name);
Response.Write(out.join("|"));
%>
