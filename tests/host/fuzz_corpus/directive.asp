<%@ Language="JScript" CodePage=65001 %>
<%= 1 %><!--#include file="a.inc" -->