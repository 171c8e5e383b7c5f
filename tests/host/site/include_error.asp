<%@ Language="JScript" %>
<p>before</p>
<!--#include file="inc/broken.inc" -->
