<%@ Language="JScript" %>
<% var e = Server.GetLastError(); %>custom error page
ASPCode=[<%= e.ASPCode %>] Number=[<%= (e.Number >>> 0).toString(16) %>] Category=[<%= e.Category %>]
File=[<%= e.File %>] Line=[<%= e.Line %>] Column=[<%= e.Column %>]
Description=[<%= e.Description %>] Source=[<%= e.Source %>] ASPDescription=[<%= e.ASPDescription %>]
