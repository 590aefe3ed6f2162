-- comment
select 1 /* c */ ; ;