<%@ Language="JScript" %>
<p>x</p>
<% var never = 1;
