<%@ Language="JScript" %>
<html><body>
<% var answer = 6 * 7; %>
<p>Answer: <%= ans<%@ Language="JScri 1 %><!--#include file="a.inc" -->nclude virtual="/inc/virtual.inc" -->
<p>q=<%= Reques -->
<p>q=<%= Req></p>
</body></html>
