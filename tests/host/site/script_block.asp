<%@ Language="JScript" %>
<!-- #include file="inc/part.inc" -->
<script language="JScript" runat="server">
function twice(x) { return 2 * x; }
</script>
twice=<%= twice(21) %>
