<%@ Language="JScript" %>
<html><body>
<% var answer = 6 * 7; %>
<p>Answer: <%= answer %></p>
<!--#include file="inc/part.inc" -->
<!--#include virtual="/inc/virtual.inc" -->
<p>q=<%= Request.QueryString("q") %> count=<%= Request.QueryString("q").Count %></p>
</body></html>
