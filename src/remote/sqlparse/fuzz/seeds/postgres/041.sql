select 'a'
'b'