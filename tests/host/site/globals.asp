<%@ Language="JScript" %>
<% var total = 40; Response.Write(early() + "|" + typeof this.total + "|" + addTwo()); %>
<%
function early() { return "hoisted"; }
function addTwo() { total += 2; return total; }
%>
